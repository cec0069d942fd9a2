-- The file tree: drive roots, folders and files, the trash rows of items trashed directly, and
-- favourite marks (of files and of projects). Rows are inserted and read by position: keep
-- these column orders. Paths compare byte for byte; subtree reads use LIKE on a literal prefix,
-- which the (storage, path) index serves.
CREATE TABLE IF NOT EXISTS file_cache (
    id          VARCHAR(64)   CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    owner       VARCHAR(64)   CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    parent      VARCHAR(64)   CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    storage     VARCHAR(64)   CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    path        VARCHAR(2048) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    name        VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    displayname VARCHAR(1024) NOT NULL DEFAULT '',
    size        BIGINT        NOT NULL DEFAULT 0,
    type        VARCHAR(255)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    is_folder   BOOLEAN       NOT NULL DEFAULT FALSE,
    shared      BOOLEAN       NOT NULL DEFAULT FALSE,
    created     BIGINT        NOT NULL DEFAULT 0,
    modified    BIGINT        NOT NULL DEFAULT 0,
    trash       BOOLEAN       NOT NULL DEFAULT FALSE,
    PRIMARY KEY (id),
    KEY file_cache_owner (owner, modified),
    KEY file_cache_parent (parent),
    KEY file_cache_storage_path (storage, path(600)),
    KEY file_cache_type (type(32))
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS file_trash (
    id      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    file_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    owner   VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    PRIMARY KEY (id),
    KEY file_trash_file (file_id),
    KEY file_trash_owner (owner)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS favourites (
    id      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    user_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    app     VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    item_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    PRIMARY KEY (id),
    KEY favourites_user (user_id, app, item_id),
    KEY favourites_item (item_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
