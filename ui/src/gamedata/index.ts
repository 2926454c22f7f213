// Game data: names, icons, spell details and the embedded pictures.
export * from './tables';
export * from './inspect';
export * from './spells';
export * from './pictures';
export { gameDataState, loadGameData, refreshGameData, restoreGameData, setGameDataStore } from './loader';
