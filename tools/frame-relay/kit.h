// The pieces that the relay shares with the frame server, in one place: its
// table-made command line, blocks of addresses (--allow), the retry policy
// and its words, secrets out of lines, the console with lines summed up per
// host and the journal's fields of each line, the listening socket, and
// what a service manager is told.
#pragma once

#include "command_line.h"
#include "console.h"
#include "journal/journal.h"
#include "options.h"
#include "redact.h"
#include "retry.h"
#include "serve/listener.h"
#include "serve/repeats.h"
#include "service.h"
#include "stop_signals.h"
