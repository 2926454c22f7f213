// The analysis engine's one global object, as the host calls it.
import { phaseRequests, phases } from './phases.js';
import { validate } from './validate.js';
import { requests, replay } from './mechanics/build.js';
import { API, VERSION } from './version.js';

export const DLEngine = {
  API: API,
  VERSION: VERSION,
  replay: replay,
  requests: requests,
  phaseRequests: phaseRequests,
  phases: phases,
  validate: validate,
};
