#pragma once
// Development mode of the Zentrove executable, for the demo, the end-to-end
// tests and the benchmarks (a development tool, not a product feature):
//
//   Zentrove --server HOST --port PORT --account NAME [--https]
//            [--certificate DER] [--mount-point DIR] [--tarnhold PATH]
//
// The password comes from the environment variable ZT_LAUNCHER_PASSWORD,
// else the first line of standard input; never from the command line. It
// signs in through the real sign-in call (the session record is written,
// the token goes to the keychain), claims the client app's name on the
// session bus (Tarnhold serves its owner; one per session bus), starts
// Tarnhold with its own pid as the one argument, and on SIGINT/SIGTERM posts "NotificationStopZentroveTarnhold"
// and waits for Tarnhold to exit; when Tarnhold ends, so does this mode, with
// its exit status. No window, no tray, and no single-instance lock: test runs
// start several side by side.

class ZTDevelopmentLauncher {
public:
    // True when the command line asks for development mode (it has --server).
    static bool wanted(int argc, char** argv);
    static int run(int argc, char** argv);
};
