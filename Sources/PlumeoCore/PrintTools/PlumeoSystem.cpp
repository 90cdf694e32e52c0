/*
 * Builds the printer list queue by queue, for systems that do not override it with a listing of
 * their own.
 */
#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"

namespace plumeo {

std::optional<std::vector<ListedQueue>> PlumeoSystem::listedQueues() {
    auto queues = installedQueues();
    if (!queues) return std::nullopt;
    std::vector<ListedQueue> listed;
    listed.reserve(queues->size());
    for (auto& queue : *queues) {
        // Both questions need the queue's name, so they come before the move.
        auto problem = printerProblem(queue.name);
        const bool bothSides = printsBothSides(queue.name);
        listed.push_back({std::move(queue), std::move(problem), bothSides});
    }
    return listed;
}

}  // namespace plumeo
