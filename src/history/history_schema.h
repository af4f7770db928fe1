// The tables of the history file. Times are UTC milliseconds; counts are 32-bit.
//
// A session is a stretch of time in which the service saw the census and wrote it down; a run is
// one start of the service to its stop, in which instance handles are unique. A run has more than
// one session when the file could not be written for a while. Before a session's start and after
// its end the counts are unknown; at its start they are 0 but for the rows written at that
// instant (the census as it stood when a session began in the middle of a run).
#pragma once

namespace vendrake::history {

inline constexpr int kSchemaVersion = 1;

inline constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS applications(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS machines(
  id INTEGER PRIMARY KEY,
  address TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS sessions(
  id INTEGER PRIMARY KEY,
  run INTEGER NOT NULL,
  started_ms INTEGER NOT NULL,
  seen_until_ms INTEGER NOT NULL,
  ended_ms INTEGER,
  end_reason TEXT);
CREATE INDEX IF NOT EXISTS sessions_by_start ON sessions(started_ms);
CREATE TABLE IF NOT EXISTS net_counts(
  app INTEGER NOT NULL,
  at_ms INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY(app, at_ms)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS machine_counts(
  app INTEGER NOT NULL,
  machine INTEGER NOT NULL,
  at_ms INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY(app, machine, at_ms)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS instances(
  run INTEGER NOT NULL,
  handle INTEGER NOT NULL,
  app INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  user_name TEXT NOT NULL,
  pid INTEGER NOT NULL,
  command TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER,
  how TEXT,
  PRIMARY KEY(run, handle));
CREATE INDEX IF NOT EXISTS instances_by_start ON instances(start_ms);
CREATE TABLE IF NOT EXISTS waits(
  app INTEGER NOT NULL,
  machine TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  user_name TEXT NOT NULL,
  waited_ms INTEGER NOT NULL,
  outcome TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS waits_by_time ON waits(at_ms);
CREATE TABLE IF NOT EXISTS overdrafts(
  app INTEGER NOT NULL,
  begin_ms INTEGER NOT NULL,
  end_ms INTEGER,
  cap INTEGER NOT NULL,
  peak INTEGER NOT NULL,
  PRIMARY KEY(app, begin_ms)) WITHOUT ROWID;
)sql";

}  // namespace vendrake::history
