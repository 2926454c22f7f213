// The worker that reads a parked answer of meter rows (meterRead.ts) from
// the port it is given.
import { readMeterAnswer } from './meterRead';

const post = (message: unknown, transfer: Transferable[] = []) => (self as unknown as Worker).postMessage(message, transfer);

self.onmessage = (e: MessageEvent<{ port: MessagePort; form?: string }>) => readMeterAnswer(e.data.port, e.data.form, post);
