// The test programs' main: they run from the build folder, away from the
// bundle's reader, and read PDFs with the reader the build made.

#include "Platform/PDFReader.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    platform::usePDFReaderProgram(testing_support::builtPDFReader());
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
