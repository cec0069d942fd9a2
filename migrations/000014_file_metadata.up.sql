-- Metadata field definitions and the values attached to files; both inserted by position with
-- no column list. fields and value hold JSON text.
CREATE TABLE IF NOT EXISTS file_metadata (
    id         VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    type       VARCHAR(255) NOT NULL DEFAULT '',
    title      VARCHAR(255) NOT NULL DEFAULT '',
    fields     MEDIUMTEXT   NOT NULL,
    created    BIGINT       NOT NULL DEFAULT 0,
    updated    BIGINT       NOT NULL DEFAULT 0,
    created_by VARCHAR(64)  NOT NULL DEFAULT '',
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS file_metadata_entries (
    id          VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    file_id     VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    metadata_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    value       MEDIUMTEXT  NOT NULL,
    created     BIGINT      NOT NULL DEFAULT 0,
    updated     BIGINT      NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    KEY file_metadata_entries_file (file_id),
    KEY file_metadata_entries_metadata (metadata_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
