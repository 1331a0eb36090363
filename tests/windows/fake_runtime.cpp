// The web-view library of a stand-in runtime: never loaded, only its version resource is read
// (the runtime's loader tells a runtime's version from it).
int launcherFakeRuntime = 0;
