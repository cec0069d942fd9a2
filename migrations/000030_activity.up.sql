-- The activity log: one row per event, read by position (keep this column order). A file's
-- history reads by item and by parent, newest first; the type view and the statistics read by
-- type, user and time.
CREATE TABLE IF NOT EXISTS activity (
    id            CHAR(32)    CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    app           VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    type          VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    user_id       VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    affected_user VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    item_id       VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    parent_id     VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    parameters    MEDIUMTEXT  NOT NULL,
    created       BIGINT      NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    KEY activity_item (item_id, created),
    KEY activity_parent (parent_id, created),
    KEY activity_type_user (type, user_id, created),
    KEY activity_user_created (user_id, created)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
