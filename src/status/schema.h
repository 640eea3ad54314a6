// The engine settings and the schema of the status database. Internal to
// status.
//
// The engine keeps each table's and index's definition, with the whitespace
// inside it, in sqlite_master, so the layout of this text (tabs and line feeds
// included) is part of every database the system has created: change it only
// together with a schema version.
#pragma once

namespace vellmoor::status {

// Per-connection settings, applied before the schema. The write-ahead log
// lets readers of other processes go on while a write is in progress; with
// synchronous FULL every committed write is on disk before it returns.
inline constexpr char kSettings[] =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=FULL;\n"
    "PRAGMA foreign_keys=ON;\n";

// Schema version 3 (565 bytes).
inline constexpr char kSchema[] =
    "\n"
    "\t\tCREATE TABLE IF NOT EXISTS messages (\n"
    "\t\t\tmailbox TEXT NOT NULL,\n"
    "\t\t\tuid INTEGER NOT NULL,\n"
    "\t\t\tfilename TEXT NOT NULL,\n"
    "\t\t\tflags TEXT NOT NULL,\n"
    "\t\t\tPRIMARY KEY (mailbox, uid)\n"
    "\t\t);\n"
    "\t\tCREATE INDEX IF NOT EXISTS idx_mailbox ON messages(mailbox);\n"
    "\t\tCREATE INDEX IF NOT EXISTS idx_filename ON messages(mailbox, filename);\n"
    "\t\tCREATE TABLE IF NOT EXISTS mailbox_state (\n"
    "\t\t\tmailbox TEXT PRIMARY KEY,\n"
    "\t\t\tuidvalidity INTEGER NOT NULL,\n"
    "\t\t\thighestmodseq INTEGER NOT NULL DEFAULT 0\n"
    "\t\t);\n"
    "\t\tCREATE TABLE IF NOT EXISTS metadata (\n"
    "\t\t\tkey TEXT PRIMARY KEY,\n"
    "\t\t\tvalue TEXT NOT NULL\n"
    "\t\t);\n"
    "\t";
static_assert(sizeof(kSchema) - 1 == 565);

}  // namespace vellmoor::status
