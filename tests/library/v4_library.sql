-- A library written by schema version 4: the upload id still under its old
-- name, held_by in the upload queue, the part-etag table, meter events in
-- three rows, an old 64-character content hash and a manual recording filed
-- as a raid. No download tables, no columns of steps 7 and 13.
CREATE TABLE recordings (
  id TEXT PRIMARY KEY,
  content_type TEXT NOT NULL DEFAULT 'raid',
  title TEXT NOT NULL,
  encounter_id INTEGER,
  difficulty INTEGER,
  pull_number INTEGER NOT NULL DEFAULT 1,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  success INTEGER,
  file_path TEXT,
  deaths INTEGER NOT NULL DEFAULT 0,
  deaths_json TEXT,
  mplus_json TEXT,
  roster_json TEXT,
  boss_hp_json TEXT,
  aborted INTEGER NOT NULL DEFAULT 0,
  interrupts_json TEXT,
  permanent INTEGER NOT NULL DEFAULT 0,
  recorder TEXT,
  bosses_json TEXT,
  wcl_url TEXT,
  meter_events_json TEXT,
  spans_json TEXT,
  cloud_record_id TEXT,
  content_hash TEXT,
  public_hash TEXT,
  tus_location TEXT,
  recorder_guid TEXT,
  source_recording_id TEXT,
  lowest_hp_pct INTEGER
);
INSERT INTO recordings (id, title, started_at, ended_at, success, meter_events_json,
                        tus_location, cloud_record_id, boss_hp_json, recorder, recorder_guid)
  VALUES ('r1', 'Pull 1', 1000, 61000, 1, '[{"t":1,"dps":5}]', 'up-1', NULL,
          '[{"t":1,"hp":37},{"t":2,"hp":12},{"t":3,"hp":55}]', 'Aria', 'Player-1-0A');
INSERT INTO recordings (id, title, started_at, meter_events_json, tus_location,
                        cloud_record_id, content_hash, public_hash, boss_hp_json)
  VALUES ('r2', 'Pull 2', 2000, '[{"t":2}]', 'cloud-2', 'cloud-2',
          'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'pub', '[]');
INSERT INTO recordings (id, title, started_at, meter_events_json, content_type)
  VALUES ('r3', 'Manuelle Aufnahme', 3000, '[{"t":3}]', 'raid');
INSERT INTO recordings (id, title, started_at, content_type, source_recording_id)
  VALUES ('c1', 'Clip', 4000, 'clip', 'r1');
CREATE TABLE upload_queue (
  recording_id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  guild_id INTEGER,
  status TEXT NOT NULL,
  held_by TEXT,
  auto INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  position INTEGER NOT NULL
);
INSERT INTO upload_queue (recording_id, title, status, held_by, position)
  VALUES ('r1', 'Pull 1', 'held', 'size', 0);
CREATE TABLE upload_part_etags (upload_id TEXT, part INTEGER, etag TEXT);
PRAGMA user_version = 4;
