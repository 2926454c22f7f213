// The host interface level and the engine's version; the host reads the
// version from the text itself, so it stays on one line of its own.
export var API = 1;
export var VERSION = "1.0.2";
