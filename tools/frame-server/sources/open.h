// A source opened by what --source names, and what is wrong with the name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sources/source.h"

// What is wrong with the source as the command line names it, and with the
// options that go with it (a bad command line, refused at once); empty when
// nothing is.
std::string sourceProblem(const SourceSettings& settings);

// What the command line asks that changes nothing for this source, as
// warnings for the start: --loop with a live source. A service's settings
// pass --loop whatever the source (their comment says so), so asService
// leaves that out.
std::vector<std::string> whatChangesNothing(const SourceSettings& settings, bool asService);

// Opens a source that is not live, named by settings.source; on failure
// returns null and error names the source and what is wrong with it. Its
// waits for a pipe's bytes end once stopFd (when not -1) becomes readable.
std::unique_ptr<FrameSource> openSource(const SourceSettings& settings, std::string& error,
                                        int stopFd = -1);
