// libapp.so: the desktop app as the runner loads it. The whole core is linked in (see CMakeLists.txt);
// the screens and the entry point join it with their own issues.
