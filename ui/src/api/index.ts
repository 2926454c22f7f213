// The interface's whole boundary with the back end.
export * from './errors';
export * from './hooks';
export * from './invoke';
export * from './events';
export * from './commands';
export { openReplayWindow } from './replayWindow';
