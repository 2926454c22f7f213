// Built-in analysis engine of this build: it declares the host interface
// level and its version; its computations come with the engine bundle.
var DLEngine = (function () {
  "use strict";
  var API = 1;
  var VERSION = "1.0.2";
  return { API: API, VERSION: VERSION };
})();
