-- Shares of files and folders with users (type 1) and projects (type 3). Rows are inserted and
-- read by position. A repeated share of one item with one recipient under the same parent is
-- skipped by the unique key (inserts ignore duplicates); the parent is part of it so that an
-- item can be shared by itself and as part of a shared folder, and with several projects.
CREATE TABLE IF NOT EXISTS file_share (
    id              VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    file_id         VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    parent          VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    initiator       VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    share_type      INT         NOT NULL DEFAULT 1,
    share_with      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    expiration      VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    allow_reshare   BOOLEAN     NOT NULL DEFAULT FALSE,
    allow_edit      BOOLEAN     NOT NULL DEFAULT FALSE,
    allow_edit_meta BOOLEAN     NOT NULL DEFAULT FALSE,
    time_shared     BIGINT      NOT NULL DEFAULT 0,
    created         BIGINT      NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    UNIQUE KEY file_share_once (file_id, share_with, share_type, parent),
    KEY file_share_with (share_with, file_id),
    KEY file_share_parent (parent)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
