-- One-time registration and password-reset links, stored only as the SHA-256 digest of the
-- token; created holds the moment the link stops being valid.
CREATE TABLE IF NOT EXISTS password_resets (
    id      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    user_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    token   CHAR(64)    CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    created BIGINT      NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    KEY password_resets_token (token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
