-- Public links; every insert gives all sixteen values by position. A link tree shares the top
-- link's token in source.
CREATE TABLE IF NOT EXISTS external_share (
    id                 VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    owner              VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    file_id            VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    password_protected BOOLEAN      NOT NULL DEFAULT FALSE,
    password           VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    source             VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    parent             VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    share_token        VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    share_time         BIGINT       NOT NULL DEFAULT 0,
    message            TEXT         NOT NULL,
    expiration         VARCHAR(32)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    allow_download     BOOLEAN      NOT NULL DEFAULT FALSE,
    allow_upload       BOOLEAN      NOT NULL DEFAULT FALSE,
    downloaded         BIGINT       NOT NULL DEFAULT 0,
    accessed           BIGINT       NOT NULL DEFAULT 0,
    active             BOOLEAN      NOT NULL DEFAULT TRUE,
    PRIMARY KEY (id),
    UNIQUE KEY external_share_token (share_token),
    KEY external_share_file (file_id, owner),
    KEY external_share_source (source, parent),
    KEY external_share_owner (owner)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
