-- Storage nodes as the storage commands record them; inserted by position.
CREATE TABLE IF NOT EXISTS file_storage (
    id          VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    title       VARCHAR(255) NOT NULL DEFAULT '',
    description TEXT         NOT NULL,
    type        INT          NOT NULL DEFAULT 0,
    created     BIGINT       NOT NULL DEFAULT 0,
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
