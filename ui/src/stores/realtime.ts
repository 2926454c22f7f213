// The realtime channel: one websocket to the service host (Pusher channels
// protocol through Laravel Echo), the public channel for everybody and, while
// signed in, the user's channel and one per guild. Each pushed event goes to
// the handlers of lib/realtimeEvents, which call the stores.
import Echo from 'laravel-echo';
import Pusher from 'pusher-js';
import { defineStore } from 'pinia';
import { computed, ref, watch } from 'vue';
import { ApiError, cloudBroadcastAuth } from '../api';
import { i18n } from '../i18n';
import { dispatchRealtime, type ChannelKind, type EventContext, type GuildRef } from '../lib/realtimeEvents';
import { reconcileGuildSettings } from '../lib/reconcileGuilds';
import { SERVICE_BASE } from '../lib/service';
import { useCloudLibraryStore } from './cloudLibrary';
import { useSessionStore } from './session';
import { useToastStore } from './toast';
import { useUpdaterStore } from './updater';
import { useUploadQueueStore } from '../features/uploads/uploadQueue';

export type RealtimeState = 'idle' | 'connecting' | 'connected' | 'disconnected' | 'failed';

// The service's realtime application key, a setting of the build.
export const REALTIME_KEY: string =
  (import.meta.env.VITE_DL_REALTIME_KEY as string | undefined) || '5e2f0ab7d31c96e48f0a27bd6c15e93f';
export const PING_INTERVAL_MS = 30_000;
const ACCOUNT_EVENTS = [
  'RecordingUpserted',
  'RecordingDeleted',
  'PullUpdated',
  'StorageUpdated',
  'PlanChanged',
  'GuildMembershipChanged',
  'GuildUpdated',
];

// Host and port of the service host; 443 unless the build's service address names another.
export function realtimeEndpoint(base: string = SERVICE_BASE): { host: string; port: number } {
  const url = new URL(base);
  return { host: url.hostname, port: url.port ? Number(url.port) : 443 };
}

const STATE_OF: Record<string, RealtimeState> = {
  connected: 'connected',
  connecting: 'connecting',
  waiting: 'connecting',
  disconnected: 'disconnected',
  unavailable: 'disconnected',
  failed: 'failed',
};

type AnyEcho = Echo<'reverb'>;
interface Whisperable {
  whisper(event: string, data: Record<string, unknown>): unknown;
}
type Loose = Record<string, unknown>;
// The operations a store offers now; the handlers leave the missing ones out.
const ops = <T>(store: object) => store as unknown as T;

export const useRealtimeStore = defineStore('realtime', () => {
  const session = useSessionStore();
  const connState = ref<RealtimeState>('idle');
  const latency = ref<number | null>(null);
  let client: AnyEcho | null = null;
  let wasUp = false;
  let userChannel: number | null = null;
  const guildChannels = new Set<number>();
  let pingSentAt: number | null = null;
  let pingTimer: ReturnType<typeof setInterval> | null = null;

  const signedIn = computed(() => session.authState === 'ok');
  const reverbState = computed<RealtimeState>(() => (signedIn.value ? connState.value : 'idle'));
  const reverbLatencyMs = computed(() => (signedIn.value ? latency.value : null));

  const user = () => session.user as (Loose & { id: number; guilds?: GuildRef[] }) | null;
  function context(): EventContext {
    const t = i18n().global.t as unknown as EventContext['t'];
    const te = i18n().global.te as unknown as (key: string) => boolean;
    return {
      session: ops<EventContext['session']>(session),
      cloud: ops<EventContext['cloud']>(useCloudLibraryStore()),
      queue: ops<EventContext['queue']>(useUploadQueueStore()),
      updater: useUpdaterStore(),
      userId: userChannel ?? 0,
      toast: (message, kind) => useToastStore().push(message, kind),
      t,
      te,
      reconcileGuildSettings,
    };
  }
  const handle = (kind: ChannelKind, name: string) => (payload: unknown) => {
    void dispatchRealtime(context(), kind, name, payload).catch((e) => console.warn('[realtime]', name, e));
  };

  function pusher(): Pusher | null {
    return (client?.connector as unknown as { pusher?: Pusher } | undefined)?.pusher ?? null;
  }
  function ping(): void {
    const p = pusher();
    if (!p || p.connection.state !== 'connected') return;
    pingSentAt = performance.now();
    p.send_event('pusher:ping', {});
  }
  function onState(state: string): void {
    const mapped = STATE_OF[state];
    if (mapped) connState.value = mapped;
    if (state !== 'connected') {
      latency.value = null;
      pingSentAt = null;
      if (pingTimer) clearInterval(pingTimer);
      pingTimer = null;
      return;
    }
    ping();
    if (!pingTimer) pingTimer = setInterval(ping, PING_INTERVAL_MS);
    if (wasUp) void resync();
    wasUp = true;
  }
  // After a reconnection: settle finishing uploads, re-read the account, then
  // catch up, or resynchronise when the guild list changed.
  async function resync(): Promise<void> {
    if (!signedIn.value) return;
    const cloud = useCloudLibraryStore();
    void useUploadQueueStore().reconcileFinalizing();
    const before = (user()?.guilds ?? []).map((g) => g.id).sort((a, b) => a - b).join(',');
    await session.refreshUser();
    if (!signedIn.value) return;
    const guilds = user()?.guilds ?? [];
    const after = guilds.map((g) => g.id).sort((a, b) => a - b).join(',');
    if (before === after) cloud.catchUp();
    else {
      await reconcileGuildSettings(guilds);
      cloud.resync();
    }
  }

  function leaveAll(): void {
    if (!client) return;
    useUploadQueueStore().setWhisperSink(null);
    for (const id of guildChannels) client.leave(`guild.${id}`);
    guildChannels.clear();
    if (userChannel !== null) client.leave(`user.${userChannel}`);
    userChannel = null;
  }
  function joinChannels(): void {
    if (!client || session.authState === 'checking') return;
    const u = user();
    if (session.authState !== 'ok' || !u) {
      leaveAll();
      return;
    }
    if (userChannel !== null && userChannel !== u.id) leaveAll();
    if (userChannel === null) {
      const channel = client.private(`user.${u.id}`);
      for (const name of ACCOUNT_EVENTS) channel.listen(`.${name}`, handle('user', name));
      userChannel = u.id;
      const echo = client;
      useUploadQueueStore().setWhisperSink((guildId, payload) =>
        (echo.private(`guild.${guildId}`) as unknown as Whisperable).whisper('UploadProgress', payload),
      );
    }
    const wanted = new Set((u.guilds ?? []).map((g) => g.id));
    for (const id of [...guildChannels]) {
      if (!wanted.has(id)) {
        client.leave(`guild.${id}`);
        guildChannels.delete(id);
      }
    }
    for (const id of wanted) {
      if (guildChannels.has(id)) continue;
      const channel = client.private(`guild.${id}`);
      for (const name of ACCOUNT_EVENTS) channel.listen(`.${name}`, handle('guild', name));
      channel.listenForWhisper('UploadProgress', handle('whisper', 'UploadProgress'));
      guildChannels.add(id);
    }
  }

  function connect(): void {
    if (client) return;
    const { host, port } = realtimeEndpoint();
    try {
      client = new Echo({
        broadcaster: 'reverb',
        key: REALTIME_KEY,
        wsHost: host,
        wsPort: port,
        wssPort: port,
        forceTLS: true,
        enabledTransports: ['ws', 'wss'],
        Pusher,
        channelAuthorization: {
          endpoint: '',
          transport: 'ajax',
          customHandler: (
            { channelName, socketId }: { channelName: string; socketId: string },
            callback: (error: Error | null, data: unknown) => void,
          ) => {
            cloudBroadcastAuth<unknown>(channelName, socketId)
              .then((answer) => callback(null, answer))
              .catch((e) => callback(e instanceof ApiError ? e : new Error(String(e)), null));
          },
        },
      } as unknown as ConstructorParameters<typeof Echo<'reverb'>>[0]);
    } catch (e) {
      console.error('[realtime] connection unavailable:', e);
      client = null;
      return;
    }
    connState.value = 'connecting';
    const p = pusher();
    if (p) {
      onState(p.connection.state);
      p.connection.bind('state_change', (s: { current: string }) => onState(s.current));
      p.connection.bind('message', (m: { event?: string }) => {
        if (m?.event === 'pusher:pong' && pingSentAt !== null) {
          latency.value = Math.round(performance.now() - pingSentAt);
          pingSentAt = null;
        }
      });
    }
    const pub = client.channel('public');
    pub.listen('.ReleasePublished', handle('public', 'ReleasePublished'));
    pub.listen('.EncounterDbPublished', handle('public', 'EncounterDbPublished'));
    joinChannels();
  }

  watch(
    () => [session.authState, user()?.id, (user()?.guilds ?? []).map((g) => g.id).join(',')],
    () => joinChannels(),
  );

  return {
    reverbState,
    reverbLatencyMs,
    // the names the status widgets read
    state: reverbState,
    latency: reverbLatencyMs,
    connect,
  };
});
