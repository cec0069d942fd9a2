-- Notifications of file, project and task events, one row per receiver. Rows are read by
-- position: keep this column order. Listing reads a receiver's rows newest first.
CREATE TABLE IF NOT EXISTS notifications (
    id                CHAR(32)     CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    sender            VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    message           TEXT         NOT NULL,
    receiver          VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    app               VARCHAR(32)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    notification_type VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    item_id           VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    is_read           BOOLEAN      NOT NULL DEFAULT FALSE,
    is_sent           BOOLEAN      NOT NULL DEFAULT FALSE,
    created           BIGINT       NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    KEY notifications_receiver_created (receiver, created)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
