// Shared fixture of the files tests: a fresh temporary directory as the current directory, the
// frame and files state reset, and the
// texts shown on the message and error lines read back from the screen.
#pragma once

#include "files/files.h"
#include "core/core.h"
#include "platform/platform.h"
#include "serial/serial.h"

#include <gtest/gtest.h>

#include <string>

// The texts on the status screen's message line and error line, without trailing blanks.
std::string message_line();
std::string error_line();

class FilesTest : public ::testing::Test {
  protected:
    std::string dir; // the temporary directory (also the current directory)
    std::string old_cwd;

    void SetUp() override;
    void TearDown() override;

    // Writes a file in the temporary directory.
    void put(const std::string& name, const std::string& content);
    // Its content, or "<missing>".
    std::string get(const std::string& name);
    bool exists(const std::string& name);
};
