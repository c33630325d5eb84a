// A source, such as a camera's URL with its password, named in a file
// rather than on the command line, which every user of the machine can read
// (ps, /proc/PID/cmdline).
#pragma once

#include <string>
#include <vector>

// The warning for a source given on the command line with a password or key
// in it; empty when it has none.
std::string secretOnCommandLine(const std::string& source);

// source becomes the first line of the file at path, where it has one (an
// empty first line leaves it); warnings get what is wrong with the file's
// mode (others may read or change it). False, with problem saying why, when
// the file cannot be read.
bool sourceFromFile(const std::string& path, std::string& source,
                    std::vector<std::string>& warnings, std::string& problem);
