-- Objects on the storage nodes that are to go: recorded together with the records that stop
-- naming them (or before a copy that no record names yet), so that a retry or the sweep
-- removes them even when the process died before it did.
CREATE TABLE IF NOT EXISTS pending_removals (
    id         VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    storage    VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    object_key VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    file_id    VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    item_id    VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    settled    TINYINT(1)   NOT NULL DEFAULT 0,
    created    BIGINT       NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    KEY pending_removals_object (storage, object_key),
    KEY pending_removals_item (item_id),
    KEY pending_removals_created (created)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
