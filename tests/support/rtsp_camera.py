#!/usr/bin/python3
# An RTSP camera for the tests, on Debian's GStreamer RTSP server bindings:
# raw 960x540 BGR frames come on standard input, as the test makes them, and
# each client of rtsp://127.0.0.1:PORT/live is sent them as H.264.
#   rtsp_camera.py PORT FPS [--slices N] [--login USER:PASSWORD]
#                  [--keyframe-every S | --intra-refresh S]
# --slices: how many slices the encoder cuts each picture into (default 1).
# --login: the camera asks for a login (digest authentication, as most
#   cameras do), and writes a line for each login that it refuses.
# --keyframe-every: seconds between keyframes (default 1); --intra-refresh:
#   no keyframes, the picture refreshed a stripe at a time over S seconds.
# The encoder starts at the first client's call and is shared by the next.
import argparse
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

FRAME = 960 * 540 * 3
arguments = argparse.ArgumentParser()
arguments.add_argument("port")
arguments.add_argument("fps", type=int)
arguments.add_argument("--slices", type=int, default=1)
arguments.add_argument("--login", default="")
arguments.add_argument("--keyframe-every", type=float, default=1)
arguments.add_argument("--intra-refresh", type=float, default=0)
settings = arguments.parse_args()
port, fps, login = settings.port, settings.fps, settings.login
Gst.init(None)
sources, lock = [], threading.Lock()


def configure(_factory, media):
    source = media.get_element().get_child_by_name("src")
    with lock:
        sources.append(source)
    media.connect("unprepared", lambda _media: forget(source))


def forget(source):
    with lock:
        if source in sources:
            sources.remove(source)


def feed():
    # Frames that come while no client watches are dropped, as a camera's are.
    stdin = sys.stdin.buffer
    while True:
        frame = stdin.read(FRAME)
        if len(frame) < FRAME:
            break
        with lock:
            now = list(sources)
        for source in now:
            source.emit("push-buffer", Gst.Buffer.new_wrapped(frame))
    GLib.idle_add(loop.quit)


class CountingAuth(GstRtspServer.RTSPAuth):
    """Digest logins, with a line for each request that came with one and is refused."""

    def do_check(self, ctx, check):
        allowed = GstRtspServer.RTSPAuth.do_check(self, ctx, check)
        if not allowed and check == GstRtspServer.RTSP_AUTH_CHECK_MEDIA_FACTORY_ACCESS:
            field = GstRtsp.RTSPHeaderField.AUTHORIZATION
            if ctx.request and ctx.request.get_header(field, 0)[0] == GstRtsp.RTSPResult.OK:
                print(f"login refused at {time.monotonic():.3f}", file=sys.stderr, flush=True)
        return allowed


server = GstRtspServer.RTSPServer()
server.set_service(port)
factory = GstRtspServer.RTSPMediaFactory()
period = round(fps * (settings.intra_refresh or settings.keyframe_every))
refresh = " intra-refresh=true" if settings.intra_refresh else ""
launch = (
    "( appsrc name=src is-live=true do-timestamp=true format=time "
    f"caps=video/x-raw,format=BGR,width=960,height=540,framerate={fps}/1 ! videoconvert ! "
    # 4:2:0, as a camera's H.264 is: left to itself, x264enc first takes
    # 4:4:4, fails to open with it and is opened again.
    "video/x-raw,format=I420 ! "
    f"x264enc tune=zerolatency speed-preset=ultrafast key-int-max={period}{refresh} pass=quant "
    f"quantizer=18 option-string=slices={settings.slices} ! "
    "rtph264pay name=pay0 pt=96 config-interval=-1 )")
# A camera's encoder is loaded before it takes calls: made once here, so that
# the first client does not wait for the plugins to load.
Gst.parse_launch(launch.strip("() ")).set_state(Gst.State.NULL)
factory.set_launch(launch)
factory.set_shared(True)
factory.connect("media-configure", configure)
if login:
    user, password = login.split(":", 1)
    token = GstRtspServer.RTSPToken()
    token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "viewer")
    auth = CountingAuth()
    auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    auth.add_digest(user, password, token)
    server.set_auth(auth)
    factory.add_role_from_structure(Gst.Structure.from_string(
        "viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
server.get_mount_points().add_factory("/live", factory)
# On the test's clock (CLOCK_MONOTONIC), for a failure's message.
server.connect("client-connected", lambda _server, _client: print(
    f"client connected at {time.monotonic():.3f}", file=sys.stderr, flush=True))
if server.attach(None) == 0:
    sys.exit("cannot listen on port " + port)

loop = GLib.MainLoop()
threading.Thread(target=feed, daemon=True).start()
print("ready", file=sys.stderr, flush=True)
loop.run()
