// Each part's settings, made from the command line's options here alone, so
// that a part's header says what the part depends on and no part below the
// server sees the whole command line.
#pragma once

#include "listener.h"
#include "live/inputs.h"
#include "options.h"
#include "serve/acceptor.h"
#include "sources/source.h"

SourceSettings sourceSettings(const Options& options);
LiveSettings liveSettings(const Options& options);
ListenSettings listenSettings(const Options& options);
AcceptSettings acceptSettings(const Options& options);
