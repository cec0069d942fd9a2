-- Accounts. Rows are inserted and read by position: keep this column order.
CREATE TABLE IF NOT EXISTS users (
    id             VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    email          VARCHAR(255) NOT NULL,
    role           VARCHAR(255) NOT NULL DEFAULT '',
    password       VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    storage        VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    username       VARCHAR(255) NOT NULL,
    name           VARCHAR(255) NOT NULL DEFAULT '',
    lastname       VARCHAR(255) NOT NULL DEFAULT '',
    quota          VARCHAR(64)  NOT NULL DEFAULT 'Unlimited',
    photo          VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    timezone       TEXT         NOT NULL,
    mfa_active     BOOLEAN      NOT NULL DEFAULT FALSE,
    mfa_secret     VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    created        BIGINT       NOT NULL DEFAULT 0,
    deactivated_at BIGINT       NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    UNIQUE KEY users_email (email),
    UNIQUE KEY users_username (username)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
