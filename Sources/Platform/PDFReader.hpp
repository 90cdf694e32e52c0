#pragma once

#include "Platform/PDFDocument.hpp"
#include "Platform/PDFReaderReply.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A PDF that is small on disk can make qpdf build gigabytes in memory, or
// spin for minutes, before any check of ours sees a page. So every PDF
// that comes from others is read by the reader program shipped beside the
// programs (pelmora-plumeo-pdf-reader), in a process of its own under
// these limits: one that passes them, fails or dies has read nothing, and
// this process's memory is as it was.
struct PDFReaderLimits {
    std::uint64_t addressSpace = std::uint64_t{1} << 30;  // bytes (RLIMIT_AS)
    std::chrono::seconds processorTime{5};                // RLIMIT_CPU
    std::chrono::milliseconds wallTime{10'000};           // then it is killed

    // The limits readers are started with, each lowered (never raised) by
    // PLUMEO_PDF_READER_LIMITS="MiB,CPU seconds,wall seconds" when it is
    // set, so that tests can show each limit with a small file. Reading
    // pages takes milliseconds, a damaged file of 16 MiB a second or two:
    // 1 GiB, 5 s and 10 s.
    static PDFReaderLimits forPages();
    // A shrunk copy reads every page's content (up to 256 MiB a page) and
    // writes it: 1 GiB, 20 s and 30 s.
    static PDFReaderLimits forShrinking();
};

// Opens the reader program now and holds it for the rest of the process
// (one open, nothing mapped), so that a program that may outlive an update
// of its bundle reads with the reader of its own build; otherwise it is
// opened the first time a PDF is read. A program reads with the reader
// beside it (in the folder of its executable, links resolved, whatever the
// folder is called) and no other, and only when that reader is of its own
// build: at the first PDF its bytes are copied into sealed memory, the
// copy's GNU build ID is checked against the one this build recorded, and
// every read runs that copy. When the reader cannot be used (missing, not
// executable for this process, empty, of another build, or it cannot be
// started), every read fails and one line on standard error says why, the
// first time.
void holdPDFReaderProgram();

// For a program that does not run from a bundle (a test, a benchmark, the
// stand-in host in the build folder): the reader program its build made,
// at the path the build gives it, to read with in place of the one beside
// it; held and checked the same way. Call it first thing in main, before
// the reader is held or a PDF read.
void usePDFReaderProgram(const std::filesystem::path& program);

// Why the reader program cannot be used, as a sentence that names it: the
// held file is missing or not to be run, or its last start failed. Nothing
// when it can, so that a read that gave nothing was the PDF's own fault.
std::optional<std::string> pdfReaderFault();

enum class PDFPagesWanted { all, first };

// The entries of the PDF's pages (all, or only the first), as
// PDFDocument::page gives them, read through the descriptor from the file's
// start by the reader program: exactly the file that was opened, whatever
// happens to its path. Nothing when the PDF has no pages, a page cannot be
// read, PDFDocument refuses it, or the reader fails, passes a limit or
// cannot be started. Never throws.
std::optional<std::vector<PDFPage>> readPDFPages(int descriptor, PDFPagesWanted wanted,
                                                 const PDFReaderLimits& limits = PDFReaderLimits::forPages());

// Has the reader program write a copy of the PDF open at `source` to the
// file open at `destination`, each page scaled by `factor` and centred on a
// sheet of the given size in millimetres (see plumeo::ShrunkPDF): written
// when the whole copy was, else with the error of the write to the
// destination when that is why. Never throws.
pdf_reader_reply::ShrunkCopy writeShrunkPDFCopy(int source, double factor, double sheetWidthMm,
                                                double sheetHeightMm, int destination,
                                                const PDFReaderLimits& limits = PDFReaderLimits::forShrinking());

}  // namespace platform
