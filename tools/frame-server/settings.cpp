/*
 * Copies the command line's options into each part's settings as they stand, with no range check
 * here, changing form only for the damaged mode, the request timeout and the request switch.
 */
#include "settings.h"

SourceSettings sourceSettings(const Options& options) {
  SourceSettings settings;
  settings.source = options.source;
  settings.live = options.live;
  settings.loop = options.loop;
  settings.stretch = options.stretch;
  settings.waitForSource = options.waitForSource;
  settings.maxMegapixels = options.maxMegapixels;
  return settings;
}

LiveSettings liveSettings(const Options& options) {
  LiveSettings settings;
  // Built by the function above, so a field added there reaches live sources too.
  settings.source = sourceSettings(options);
  settings.fps = options.fps;
  settings.rtspTransport = options.rtspTransport;
  settings.sourceTimeoutS = options.sourceTimeoutS;
  settings.keyframeWaitS = options.keyframeWaitS;
  // One option becomes two flags, of which at most one is true: kEarly gives true and false, kHold
  // false and true, and another value leaves both false.
  settings.showBeforeKeyframe = options.damaged == Damaged::kEarly;
  settings.holdDamaged = options.damaged == Damaged::kHold;
  settings.giveUpAfterS = options.giveUpAfterS;
  settings.loginRetryS = options.loginRetryS;
  settings.frozenAfterS = options.frozenAfterS;
  return settings;
}

ListenSettings listenSettings(const Options& options) {
  // Filled by position, so the order here must follow that of ListenSettings.
  return ListenSettings{options.bind, options.port};
}

AcceptSettings acceptSettings(const Options& options) {
  AcceptSettings settings;
  settings.requestTimeout = std::chrono::milliseconds(options.requestTimeoutMs);
  // The sense turns round: noRequest true gives awaitRequest false.
  settings.awaitRequest = !options.noRequest;
  settings.allow = options.allow;
  return settings;
}
