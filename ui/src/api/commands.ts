// One wrapper per back-end command, named after it in camelCase. Arguments
// are positional in the order the command takes them and are sent under
// their camelCase names; cloud commands go through invokeCloud.
// The result type is the caller's to name (the records live beside their views).
import { invokeCloud, invokeCommand, invokeCommandAnswer } from './invoke';
import type { Answer } from '../bridge';
import { METER_COLUMNS } from '../lib/analysis/meterBlocks';

const isEmpty = (v: unknown): boolean =>
  v === null || v === undefined || v === '' || (Array.isArray(v) && v.length === 0);

export const addonInstall = <T = unknown>(logDir: unknown = null): Promise<T> =>
  invokeCommand<T>('addon_install', { logDir });

export const addonOpenFolder = <T = unknown>(logDir: unknown): Promise<T> =>
  invokeCommand<T>('addon_open_folder', { logDir });

export const addonStatus = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('addon_status');

export const addonUninstall = <T = unknown>(logDir: unknown): Promise<T> =>
  invokeCommand<T>('addon_uninstall', { logDir });

export const advancedLoggingState = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('advanced_logging_state');

export const analysisAuras = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_auras', { id });

export const analysisCasts = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_casts', { id });

export const analysisConvertCancel = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('analysis_convert_cancel');

export const analysisConvertLegacyAll = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('analysis_convert_legacy_all');

export const analysisDeathDetail = <T = unknown>(id: unknown, player: unknown, nearMs: number, talents: unknown = []): Promise<T> =>
  invokeCommand<T>('analysis_death_detail', { id, player, nearMs: Math.round(nearMs), talents });

export const analysisDefensives = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_defensives', { id });

export const analysisExport = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_export', { id });

export const analysisExternals = <T = unknown>(id: unknown, spellIds: unknown): Promise<T> =>
  invokeCommand<T>('analysis_externals', { id, spellIds });

export const analysisFailure = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_failure', { id });

export const analysisFightMs = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_fight_ms', { id });

export const analysisInterrupts = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_interrupts', { id });

export const analysisLegacyCount = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('analysis_legacy_count');

export const analysisMeleeHits = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_melee_hits', { id });

export const analysisMulti = <T = unknown>(ids: unknown, deathCutoff: unknown, window: unknown, cheats: unknown = true): Promise<T> =>
  invokeCommand<T>('analysis_multi', { ids, deathCutoff, window, cheats });

export const analysisNpcCasts = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_npc_casts', { id });

export const analysisNpcs = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_npcs', { id });

export const analysisPackage = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_package', { id });

export const analysisPickLog = <T = unknown>(id: unknown, dialogTitle: unknown = null): Promise<T> =>
  invokeCommand<T>('analysis_pick_log', { id, dialogTitle });

export const analysisPlayers = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_players', { id });

export const analysisPositions = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_positions', { id });

export const analysisResurrects = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_resurrects', { id });

export const analysisSpellEvents = <T = unknown>(id: unknown, spellIds: unknown): Promise<T> =>
  invokeCommand<T>('analysis_spell_events', { id, spellIds });

export const analysisSpells = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('analysis_spells', { id });

export const checkUpdate = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('check_update');

export const cloudBroadcastAuth = <T = unknown>(channelName: unknown, socketId: unknown): Promise<T> =>
  invokeCommand<T>('cloud_broadcast_auth', { channelName, socketId });

export const cloudBulkDeleteRecordings = <T = unknown>(cloudIds: unknown): Promise<T> =>
  invokeCloud<T>('cloud_bulk_delete_recordings', { cloudIds });

export const cloudCancel = <T = unknown>(id: unknown): Promise<T> =>
  invokeCloud<T>('cloud_cancel', { id });

export const cloudClearStaleIds = <T = unknown>(cloudIds: unknown): Promise<T> =>
  invokeCommand<T>('cloud_clear_stale_ids', { cloudIds });

export const cloudClip = <T = unknown>(recordingId: unknown, startSecs: unknown, endSecs: unknown, title: unknown, guildId: unknown, isPublic: unknown = false): Promise<T> =>
  invokeCloud<T>('cloud_clip', { recordingId, startSecs, endSecs, title, guildId, isPublic });

export const cloudCreateGuild = <T = unknown>(name: unknown): Promise<T> =>
  invokeCloud<T>('cloud_create_guild', { name });

export const cloudCreateGuildInvite = <T = unknown>(guildId: unknown, invite: unknown): Promise<T> =>
  invokeCloud<T>('cloud_create_guild_invite', { guildId, invite });

export const cloudDeleteGuild = <T = unknown>(guildId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_delete_guild', { guildId });

export const cloudDeleteGuildView = <T = unknown>(guildId: unknown, viewId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_delete_guild_view', { guildId, viewId });

export const cloudDeleteRecording = <T = unknown>(cloudId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_delete_recording', { cloudId });

export const cloudDownload = <T = unknown>(cloudId: unknown, saveTo: unknown = null): Promise<T> =>
  invokeCloud<T>('cloud_download', { cloudId, saveTo });

export const cloudDownloadCancel = <T = unknown>(cloudId: unknown): Promise<T> =>
  invokeCommand<T>('cloud_download_cancel', { cloudId });

export const cloudDownloadPause = <T = unknown>(cloudId: unknown): Promise<T> =>
  invokeCommand<T>('cloud_download_pause', { cloudId });

export const cloudDownloadQueueLoad = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('cloud_download_queue_load');

export const cloudDownloadQueueSave = <T = unknown>(items: unknown): Promise<T> =>
  invokeCommand<T>('cloud_download_queue_save', { items });

export const cloudGamedataManifest = <T = unknown>(lang: unknown): Promise<T> =>
  invokeCloud<T>('cloud_gamedata_manifest', { lang });

export const cloudGamedataSpells = <T = unknown>(ids: unknown, lang: unknown, spec: unknown = null): Promise<T> =>
  invokeCloud<T>('cloud_gamedata_spells', { ids, lang, spec: isEmpty(spec) ? null : spec });

export const cloudGetMe = <T = unknown>(): Promise<T> =>
  invokeCloud<T>('cloud_get_me');

export const cloudGuildCleanupRules = <T = unknown>(guildId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_guild_cleanup_rules', { guildId });

export const cloudGuildInvites = <T = unknown>(guildId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_guild_invites', { guildId });

export const cloudGuildMembers = <T = unknown>(guildId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_guild_members', { guildId });

export const cloudGuildUploadRules = <T = unknown>(guildId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_guild_upload_rules', { guildId });

export const cloudGuildViews = <T = unknown>(guildId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_guild_views', { guildId });

export const cloudJoinGuild = <T = unknown>(code: unknown): Promise<T> =>
  invokeCloud<T>('cloud_join_guild', { code });

export const cloudLeaveGuild = <T = unknown>(guildId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_leave_guild', { guildId });

export const cloudListOwnRecordings = <T = unknown>(): Promise<T> =>
  invokeCloud<T>('cloud_list_own_recordings');

export const cloudListRecordings = <T = unknown>(cursor: unknown = null, limit: unknown = 200, changedSince: unknown = null): Promise<T> =>
  invokeCloud<T>('cloud_list_recordings', { cursor, limit, changedSince });

export const cloudLogin = <T = unknown>(email: unknown, password: unknown): Promise<T> =>
  invokeCloud<T>('cloud_login', { email, password });

export const cloudLoginBattlenet = <T = unknown>(): Promise<T> =>
  invokeCloud<T>('cloud_login_battlenet');

export const cloudLoginBattlenetCancel = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('cloud_login_battlenet_cancel');

export const cloudLoginWithToken = <T = unknown>(token: unknown): Promise<T> =>
  invokeCloud<T>('cloud_login_with_token', { token });

export const cloudLogout = <T = unknown>(): Promise<T> =>
  invokeCloud<T>('cloud_logout');

export const cloudMatchPulls = <T = unknown>(items: unknown): Promise<T> =>
  invokeCloud<T>('cloud_match_pulls', { items });

export const cloudOpenShared = <T = unknown>(link: unknown): Promise<T> =>
  invokeCloud<T>('cloud_open_shared', { link });

export const cloudPauseUpload = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('cloud_pause_upload', { id });

export const cloudPendingDeleteAdd = <T = unknown>(cloudId: unknown): Promise<T> =>
  invokeCommand<T>('cloud_pending_delete_add', { cloudId });

export const cloudPendingDeleteRemove = <T = unknown>(cloudId: unknown): Promise<T> =>
  invokeCommand<T>('cloud_pending_delete_remove', { cloudId });

export const cloudPendingDeletes = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('cloud_pending_deletes');

export const cloudPickGuildLogo = <T = unknown>(guildId: unknown, dialogTitle: unknown = null): Promise<T> =>
  invokeCloud<T>('cloud_pick_guild_logo', { guildId, dialogTitle });

export const cloudPlaybackUrl = <T = unknown>(recordingId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_playback_url', { recordingId });

export const cloudPreviewGuildCleanup = <T = unknown>(guildId: unknown, rules: unknown): Promise<T> =>
  invokeCloud<T>('cloud_preview_guild_cleanup', { guildId, rules });

export const cloudPublishGuildView = <T = unknown>(guildId: unknown, view: unknown): Promise<T> =>
  invokeCloud<T>('cloud_publish_guild_view', { guildId, view });

export const cloudQueueLoad = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('cloud_queue_load');

export const cloudQueueOwner = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('cloud_queue_owner');

export const cloudQueueSave = <T = unknown>(items: unknown): Promise<T> =>
  invokeCommand<T>('cloud_queue_save', { items });

export const cloudRecordingDetail = <T = unknown>(recordingId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_recording_detail', { recordingId });

export const cloudRelinkRecordings = <T = unknown>(pairs: unknown): Promise<T> =>
  invokeCommand<T>('cloud_relink_recordings', { pairs });

export const cloudRemoveGuildLogo = <T = unknown>(guildId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_remove_guild_logo', { guildId });

export const cloudRemoveGuildMember = <T = unknown>(guildId: unknown, userId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_remove_guild_member', { guildId, userId });

export const cloudRenameGuild = <T = unknown>(guildId: unknown, name: unknown): Promise<T> =>
  invokeCloud<T>('cloud_rename_guild', { guildId, name });

export const cloudResumableUploads = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('cloud_resumable_uploads');

export const cloudRevokeGuildInvite = <T = unknown>(guildId: unknown, inviteId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_revoke_guild_invite', { guildId, inviteId });

export const cloudSaveGuildCleanupRules = <T = unknown>(guildId: unknown, rules: unknown): Promise<T> =>
  invokeCloud<T>('cloud_save_guild_cleanup_rules', { guildId, rules });

export const cloudSaveGuildUploadRules = <T = unknown>(guildId: unknown, userId: unknown, permissions: unknown): Promise<T> =>
  invokeCloud<T>('cloud_save_guild_upload_rules', { guildId, userId, permissions });

export const cloudServerNow = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('cloud_server_now');

export const cloudTokenStorage = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('cloud_token_storage');

export const cloudSetGuildColor = <T = unknown>(guildId: unknown, color: unknown): Promise<T> =>
  invokeCloud<T>('cloud_set_guild_color', { guildId, color });

export const cloudSetGuildMemberDownloads = <T = unknown>(guildId: unknown, enabled: unknown): Promise<T> =>
  invokeCloud<T>('cloud_set_guild_member_downloads', { guildId, enabled });

export const cloudSetGuildMemberRole = <T = unknown>(guildId: unknown, userId: unknown, leader: unknown): Promise<T> =>
  invokeCloud<T>('cloud_set_guild_member_role', { guildId, userId, leader });

export const cloudSetQueueOwner = <T = unknown>(userId: unknown): Promise<T> =>
  invokeCommand<T>('cloud_set_queue_owner', { userId });

export const cloudSetRecordingLocked = <T = unknown>(cloudId: unknown, locked: unknown): Promise<T> =>
  invokeCloud<T>('cloud_set_recording_locked', { cloudId, locked });

export const cloudShareLink = <T = unknown>(recordingId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_share_link', { recordingId });

export const cloudTransferGuild = <T = unknown>(guildId: unknown, userId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_transfer_guild', { guildId, userId });

export const cloudUpdateRecording = <T = unknown>(cloudId: unknown, isPublic: unknown, guildId: unknown = null, shareDays: unknown = null, analysisPublic: unknown = null): Promise<T> =>
  invokeCloud<T>('cloud_update_recording', { cloudId, isPublic, guildId, shareDays, analysisPublic });

export const cloudUpload = <T = unknown>(id: unknown, guildId: unknown): Promise<T> =>
  invokeCloud<T>('cloud_upload', { id, guildId });

export const cloudUploadActivities = <T = unknown>(ids: unknown): Promise<T> =>
  invokeCommand<T>('cloud_upload_activities', { ids });

export const configBrokenBackup = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('config_broken_backup');

export const checkFolder = <T = unknown>(path: unknown, kind: unknown): Promise<T> =>
  invokeCommand<T>('check_folder', { path, kind });

export const createClip = <T = unknown>(recordingId: unknown, title: unknown, startSecs: unknown, endSecs: unknown, audioTracks: unknown = null): Promise<T> =>
  invokeCommand<T>('create_clip', { recordingId, title, startSecs, endSecs, audioTracks });

export const deleteLocalRecording = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('delete_local_recording', { id });

export const detectLogDir = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('detect_log_dir');

export const diskStatus = <T = unknown>(withUsage: unknown = false): Promise<T> =>
  invokeCommand<T>('disk_status', { withUsage });

export const encounterReplay = <T = unknown>(encounterId: unknown, id: unknown = null): Promise<T> =>
  invokeCommand<T>('encounter_replay', { encounterId, id });

export const exportVideo = <T = unknown>(recordingId: unknown, startSecs: unknown, endSecs: unknown, outputPath: unknown, audioTracks: unknown): Promise<T> =>
  invokeCommand<T>('export_video', { recordingId, startSecs, endSecs, outputPath, audioTracks });

export const fetchAnnouncements = <T = unknown>(lang: unknown): Promise<T> =>
  invokeCommand<T>('fetch_announcements', { lang });

export const fetchAppConfig = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('fetch_app_config');

export const findWclLink = <T = unknown>(id: unknown, name: unknown, realm: unknown, region: unknown, encounterId: unknown, startedAt: unknown): Promise<T> =>
  invokeCloud<T>('find_wcl_link', { id, name, realm, region, encounterId, startedAt });

export const gamedataFetch = <T = unknown>(url: unknown): Promise<T> =>
  invokeCommand<T>('gamedata_fetch', { url });

export const getAbandonCountdown = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('get_abandon_countdown');

export const getAudioTracks = <T = unknown>(filePath: unknown): Promise<T> =>
  invokeCommand<T>('get_audio_tracks', { filePath });

export const getAvailableEncoders = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('get_available_encoders');

export const getBossHp = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('get_boss_hp', { id });

export const getDisplayResolutions = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('get_display_resolutions');

export const getEncounterDbInfo = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('get_encounter_db_info');

export const getIdentity = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('get_identity');

export const getLibraryRev = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('get_library_rev');

// The meter rows, possibly left at their address for a worker to read.
// A list that is left at its address comes in columns (read by meterBlocks.ts).
export const getMeterEventsAnswer = <T = unknown>(id: unknown): Promise<Answer<T>> =>
  invokeCommandAnswer<T>('get_meter_events', { id }, [METER_COLUMNS]);

export const getRecording = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('get_recording', { id });

export const getRecordingStatus = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('get_recording_status');

export const getSettings = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('get_settings');

export const getStorageBreakdown = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('get_storage_breakdown');

export const getStorageUsage = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('get_storage_usage');

export const installStable = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('install_stable');

export const installUpdate = <T = unknown>(auto: unknown = false): Promise<T> =>
  invokeCommand<T>('install_update', { auto });

export const isGameRunning = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('is_game_running');

export const listAudioApps = <T = unknown>(known: unknown = []): Promise<T> =>
  invokeCommand<T>('list_audio_apps', { known });

export const listMicDevices = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('list_mic_devices');

export const listRecordingIndex = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('list_recording_index');

export const listRecordings = <T = unknown>(limit: unknown = null, offset: unknown = null): Promise<T> =>
  invokeCommand<T>('list_recordings', { limit, offset });

export const openLicenses = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('open_licenses');

export const openLogDir = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('open_log_dir');

// open_replay_window: its wrapper is openReplayWindow in ./replayWindow (it takes a target).

export const openUrl = <T = unknown>(url: unknown): Promise<T> =>
  invokeCommand<T>('open_url', { url });

export const pickCoverImage = <T = unknown>(dialogTitle: unknown = null): Promise<T> =>
  invokeCommand<T>('pick_cover_image', { dialogTitle });

export const pickExportPath = <T = unknown>(defaultName: unknown = null, dialogTitle: unknown = null, typedPath?: string): Promise<T> =>
  invokeCommand<T>('pick_export_path', { defaultName, dialogTitle, typedPath });

export const pickLogDir = <T = unknown>(title: unknown = null): Promise<T> =>
  invokeCommand<T>('pick_log_dir', { title });

export const pickRecordingsDir = <T = unknown>(title: unknown = null): Promise<T> =>
  invokeCommand<T>('pick_recordings_dir', { title });

export const pickVideoSaveFolder = <T = unknown>(dialogTitle: unknown = null, typedPath?: string): Promise<T> =>
  invokeCommand<T>('pick_video_save_folder', { dialogTitle, typedPath });

export const pickVideoSavePath = <T = unknown>(defaultName: unknown, dialogTitle: unknown = null, typedPath?: string): Promise<T> =>
  invokeCommand<T>('pick_video_save_path', { defaultName, dialogTitle, typedPath });

export const previewStorageCleanup = <T = unknown>(capGb: unknown): Promise<T> =>
  invokeCommand<T>('preview_storage_cleanup', { capGb });

export const recordingHealth = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('recording_health');

export const recordingPhasesStale = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('recording_phases_stale', { id });

export const reloadEncounterDb = <T = unknown>(force: unknown = false): Promise<T> =>
  invokeCommand<T>('reload_encounter_db', { force });

export const remixAudio = <T = unknown>(recordingId: unknown, tracks: unknown): Promise<T> =>
  invokeCommand<T>('remix_audio', { recordingId, tracks });

export const reparseAllDefensives = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('reparse_all_defensives');

export const reparseAllTalents = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('reparse_all_talents');

export const reparsePhases = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('reparse_phases');

export const reparseRoster = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('reparse_roster', { id });

export const reparseSpans = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('reparse_spans');

export const replayExportPull = <T = unknown>(id: unknown, dialogTitle: unknown = null): Promise<T> =>
  invokeCommand<T>('replay_export_pull', { id, dialogTitle });

export const replayEvaluate = <T = unknown>(id: unknown, encounterId: unknown, phaseStarts: unknown): Promise<T> =>
  invokeCommand<T>('replay_evaluate', { id, encounterId, phaseStarts });

export const replayMaps = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('replay_maps');

export const revealInExplorer = <T = unknown>(path: unknown): Promise<T> =>
  invokeCommand<T>('reveal_in_explorer', { path });

export const runCleanupNow = <T = unknown>(capGb: unknown): Promise<T> =>
  invokeCommand<T>('run_cleanup_now', { capGb });

export const saveScreenshot = <T = unknown>(
  pngBase64: unknown,
  defaultName: unknown,
  dialogTitle: unknown = null,
  typedPath?: string,
): Promise<T> =>
  invokeCommand<T>('save_screenshot', { pngBase64, defaultName, dialogTitle, typedPath });

export const saveSettings = <T = unknown>(settings: unknown): Promise<T> =>
  invokeCommand<T>('save_settings', { settings });

export const scriptCancel = <T = unknown>(runId: unknown): Promise<T> =>
  invokeCommand<T>('script_cancel', { runId });

export const scriptRunPull = <T = unknown>(id: unknown, source: unknown, params: unknown, context: unknown): Promise<T> =>
  invokeCommand<T>('script_run_pull', { id, source, params, context });

export const scriptRunPulls = <T = unknown>(runId: unknown, pulls: unknown, source: unknown, params: unknown): Promise<T> =>
  invokeCommand<T>('script_run_pulls', { runId, pulls, source, params });

export const scriptRunSummary = <T = unknown>(source: unknown, results: unknown, params: unknown): Promise<T> =>
  invokeCommand<T>('script_run_summary', { source, results, params });

export const setDefensivesCache = <T = unknown>(json: unknown): Promise<T> =>
  invokeCommand<T>('set_defensives_cache', { json });

export const setIconBase = <T = unknown>(base: unknown): Promise<T> =>
  invokeCommand<T>('set_icon_base', { base });

export const setPermanent = <T = unknown>(id: unknown, permanent: unknown): Promise<T> =>
  invokeCommand<T>('set_permanent', { id, permanent });

export const startMicMonitor = <T = unknown>(gateDb: unknown, deviceId: unknown = null): Promise<T> =>
  invokeCommand<T>('start_mic_monitor', { gateDb, deviceId });

export const startMicPreview = <T = unknown>(deviceId: unknown = null): Promise<T> =>
  invokeCommand<T>('start_mic_preview', { deviceId });

export const startPreview = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('start_preview');

export const startRecording = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('start_recording');

export const stopMicMonitor = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('stop_mic_monitor');

export const stopMicPreview = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('stop_mic_preview');

export const stopPreview = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('stop_preview');

export const stopRecording = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('stop_recording');

export const systemSupport = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('system_support');

export const trayShown = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('tray_shown');

export const takeSharedLink = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('take_shared_link');

export const uiLog = <T = unknown>(line: unknown): Promise<T> =>
  invokeCommand<T>('ui_log', { line });

export const updatePreviewCoverSlots = <T = unknown>(slots: unknown): Promise<T> =>
  invokeCommand<T>('update_preview_cover_slots', { slots });

export const uploadDiagnostics = <T = unknown>(): Promise<T> =>
  invokeCloud<T>('upload_diagnostics');

export const videoProbe = <T = unknown>(url: unknown): Promise<T> =>
  invokeCommand<T>('video_probe', { url });

export const viewDelete = <T = unknown>(id: unknown): Promise<T> =>
  invokeCommand<T>('view_delete', { id });

export const viewSave = <T = unknown>(view: unknown): Promise<T> =>
  invokeCommand<T>('view_save', { view });

export const viewsList = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('views_list');

// Every command name above (checked against the back end's table by its
// contract test, tests/commands/command_contract_test.cpp).
export const COMMAND_NAMES = [
  'addon_install',
  'addon_open_folder',
  'addon_status',
  'addon_uninstall',
  'advanced_logging_state',
  'analysis_auras',
  'analysis_casts',
  'analysis_convert_cancel',
  'analysis_convert_legacy_all',
  'analysis_death_detail',
  'analysis_defensives',
  'analysis_export',
  'analysis_externals',
  'analysis_failure',
  'analysis_fight_ms',
  'analysis_interrupts',
  'analysis_legacy_count',
  'analysis_melee_hits',
  'analysis_multi',
  'analysis_npc_casts',
  'analysis_npcs',
  'analysis_package',
  'analysis_pick_log',
  'analysis_players',
  'analysis_positions',
  'analysis_resurrects',
  'analysis_spell_events',
  'analysis_spells',
  'check_folder',
  'check_update',
  'cloud_broadcast_auth',
  'cloud_bulk_delete_recordings',
  'cloud_cancel',
  'cloud_clear_stale_ids',
  'cloud_clip',
  'cloud_create_guild',
  'cloud_create_guild_invite',
  'cloud_delete_guild',
  'cloud_delete_guild_view',
  'cloud_delete_recording',
  'cloud_download',
  'cloud_download_cancel',
  'cloud_download_pause',
  'cloud_download_queue_load',
  'cloud_download_queue_save',
  'cloud_gamedata_manifest',
  'cloud_gamedata_spells',
  'cloud_get_me',
  'cloud_guild_cleanup_rules',
  'cloud_guild_invites',
  'cloud_guild_members',
  'cloud_guild_upload_rules',
  'cloud_guild_views',
  'cloud_join_guild',
  'cloud_leave_guild',
  'cloud_list_own_recordings',
  'cloud_list_recordings',
  'cloud_login',
  'cloud_login_battlenet',
  'cloud_login_battlenet_cancel',
  'cloud_login_with_token',
  'cloud_logout',
  'cloud_match_pulls',
  'cloud_open_shared',
  'cloud_pause_upload',
  'cloud_pending_delete_add',
  'cloud_pending_delete_remove',
  'cloud_pending_deletes',
  'cloud_pick_guild_logo',
  'cloud_playback_url',
  'cloud_preview_guild_cleanup',
  'cloud_publish_guild_view',
  'cloud_queue_load',
  'cloud_queue_owner',
  'cloud_queue_save',
  'cloud_recording_detail',
  'cloud_relink_recordings',
  'cloud_remove_guild_logo',
  'cloud_remove_guild_member',
  'cloud_rename_guild',
  'cloud_resumable_uploads',
  'cloud_revoke_guild_invite',
  'cloud_save_guild_cleanup_rules',
  'cloud_save_guild_upload_rules',
  'cloud_server_now',
  'cloud_set_guild_color',
  'cloud_set_guild_member_downloads',
  'cloud_set_guild_member_role',
  'cloud_set_queue_owner',
  'cloud_set_recording_locked',
  'cloud_share_link',
  'cloud_token_storage',
  'cloud_transfer_guild',
  'cloud_update_recording',
  'cloud_upload',
  'cloud_upload_activities',
  'config_broken_backup',
  'create_clip',
  'delete_local_recording',
  'detect_log_dir',
  'disk_status',
  'encounter_replay',
  'export_video',
  'fetch_announcements',
  'fetch_app_config',
  'find_wcl_link',
  'gamedata_fetch',
  'get_abandon_countdown',
  'get_audio_tracks',
  'get_available_encoders',
  'get_boss_hp',
  'get_display_resolutions',
  'get_encounter_db_info',
  'get_identity',
  'get_library_rev',
  'get_meter_events',
  'get_recording',
  'get_recording_status',
  'get_settings',
  'get_storage_breakdown',
  'get_storage_usage',
  'install_stable',
  'install_update',
  'is_game_running',
  'list_audio_apps',
  'list_mic_devices',
  'list_recording_index',
  'list_recordings',
  'open_licenses',
  'open_log_dir',
  'open_replay_window',
  'open_url',
  'pick_cover_image',
  'pick_export_path',
  'pick_log_dir',
  'pick_recordings_dir',
  'pick_video_save_folder',
  'pick_video_save_path',
  'preview_storage_cleanup',
  'recording_health',
  'recording_phases_stale',
  'reload_encounter_db',
  'remix_audio',
  'reparse_all_defensives',
  'reparse_all_talents',
  'reparse_phases',
  'reparse_roster',
  'reparse_spans',
  'replay_export_pull',
  'replay_evaluate',
  'replay_maps',
  'reveal_in_explorer',
  'run_cleanup_now',
  'save_screenshot',
  'save_settings',
  'script_cancel',
  'script_run_pull',
  'script_run_pulls',
  'script_run_summary',
  'set_defensives_cache',
  'set_icon_base',
  'set_permanent',
  'start_mic_monitor',
  'start_mic_preview',
  'start_preview',
  'start_recording',
  'stop_mic_monitor',
  'stop_mic_preview',
  'stop_preview',
  'stop_recording',
  'system_support',
  'take_shared_link',
  'tray_shown',
  'ui_log',
  'update_preview_cover_slots',
  'upload_diagnostics',
  'video_probe',
  'view_delete',
  'view_save',
  'views_list',
] as const;
