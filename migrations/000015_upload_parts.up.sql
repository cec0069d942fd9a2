-- The staged parts of uploads in progress with their sizes: they count towards the owner's quota
-- until the upload is composed, and tell the sweep of unfinished uploads what to remove.
CREATE TABLE IF NOT EXISTS upload_parts (
    upload_id VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    owner     VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    storage   VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    part      VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    size      BIGINT       NOT NULL DEFAULT 0,
    created   BIGINT       NOT NULL DEFAULT 0,
    PRIMARY KEY (upload_id, part),
    KEY upload_parts_owner (owner),
    KEY upload_parts_created (created)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
