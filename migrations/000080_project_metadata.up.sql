-- Project metadata definitions, for one project or for all ("Global"), and the values attached
-- to project items; both inserted by position with no column list: keep these column orders.
-- fields and value hold JSON text.
CREATE TABLE IF NOT EXISTS metadata (
    id         VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    app        VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    type       VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    title      TEXT         NOT NULL,
    fields     MEDIUMTEXT   NOT NULL,
    project_id VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    created    BIGINT       NOT NULL DEFAULT 0,
    updated    BIGINT       NOT NULL DEFAULT 0,
    created_by VARCHAR(64)  NOT NULL DEFAULT '',
    PRIMARY KEY (id),
    KEY metadata_project (project_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS metadata_item (
    id          VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    item_id     VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    metadata_id VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    value       MEDIUMTEXT   NOT NULL,
    project_id  VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    created     BIGINT       NOT NULL DEFAULT 0,
    updated     BIGINT       NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    KEY metadata_item_metadata (metadata_id),
    KEY metadata_item_project (project_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
