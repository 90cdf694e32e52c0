/*
 * Builds the set of print tools from shared parts: one print system, one set of folders and one
 * log serve several tools, so the desks and tools work on the same state.
 */
#include "PlumeoCore/Conversation/Tool.hpp"
#include "PlumeoCore/PrintTools/FindPDFs.hpp"
#include "PlumeoCore/PrintTools/Jobs.hpp"
#include "PlumeoCore/PrintTools/ListPrinters.hpp"
#include "PlumeoCore/PrintTools/PrintDesk.hpp"

namespace plumeo {

std::vector<Tool> Tool::printProgram(std::shared_ptr<PlumeoSystem> printSystem, PDFFolders folders,
                                     PauseSwitch pause, NoAsk noAsk, PrintLog log, platform::Clock now) {
    PrintDesk desk{printSystem, folders, std::move(pause), std::move(noAsk), log, std::move(now)};
    // The log was passed to the print desk unmoved because it is still needed here.
    JobDesk jobs{printSystem, std::move(log)};
    return {
        listPrinters(std::move(printSystem)),
        findPDFs(std::move(folders)),
        printPDF(std::move(desk)),
        getJob(jobs),
        cancelJob(jobs),
    };
}

}  // namespace plumeo
