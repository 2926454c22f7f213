// Connects to the main window's WebSocket the way a page does: it loads the
// address once, which trades its token for the session cookie, opens the
// socket with that cookie, then asks get_library_rev and waits for one event.
// Prints one JSON line per message; "connected" once the socket is open.
import WebSocket from 'ws';

const mainUrl = new URL(process.argv[2]);
const page = await fetch(mainUrl);
const cookie = (page.headers.get('set-cookie') ?? '').split(';')[0];
const socket = new WebSocket(`ws://${mainUrl.host}/ipc?label=main`, {
  origin: mainUrl.origin,
  headers: { Cookie: cookie },
});
let answer = null;
let event = null;
const timer = setTimeout(() => {
  console.log('timeout');
  process.exit(2);
}, 10000);

socket.on('open', () => {
  console.log('connected');
  socket.send(JSON.stringify({ kind: 'invoke', id: 1, cmd: 'get_library_rev', args: {} }));
});
socket.on('message', (data) => {
  const message = JSON.parse(data.toString());
  console.log(JSON.stringify(message));
  if (message.kind === 'answer' && message.id === 1) answer = message;
  if (message.kind === 'event') event = message;
  if (answer && event) {
    clearTimeout(timer);
    socket.close();
    process.exit(0);
  }
});
socket.on('error', (error) => {
  console.log(`error ${error.message}`);
  process.exit(1);
});
