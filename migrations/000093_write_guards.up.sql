-- write_guards holds a version per guarded thing, raised by every transaction that changes it:
-- the shape of a drive root's tree ("tree:" and the node, by a move or a rename) and the holders
-- of a role ("role:" and the role, by a demotion or deactivation that must keep one). Two such
-- changes then always write one row in common, and a cluster whose nodes take writes lets only
-- one of them commit, as one server's row locks do.
-- store_claims holds the claims that must hold across every process and node (the finish of
-- an upload, the sweep of unfinished uploads): a row per claimed name, with its holder and the
-- database time its lease ends, renewed while held and taken over once it has ended.
-- Written to run again after an interrupted run: each table is made only while it is missing.
CREATE TABLE IF NOT EXISTS write_guards (
    name    VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    version BIGINT       NOT NULL DEFAULT 0,
    PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS store_claims (
    name    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    holder  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    expires BIGINT      NOT NULL,
    PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
