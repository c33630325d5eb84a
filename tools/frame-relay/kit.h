// The pieces that the relay shares with the frame server (tools/common), in
// one place: the table-made command line, blocks of addresses (--allow), the
// retry policy and its words, secrets out of lines, a source read from a
// file, the console with lines summed up per host and the journal's fields of
// each line, the listening socket, and what a service manager is told.
#pragma once

#include "command_line.h"
#include "console.h"
#include "descriptor.h"
#include "journal/journal.h"
#include "listener.h"
#include "networks.h"
#include "redact.h"
#include "repeats.h"
#include "retry.h"
#include "service.h"
#include "source_file.h"
#include "stop_signals.h"
#include "text_helpers.h"
#include "wake_up.h"
