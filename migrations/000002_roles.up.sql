-- Roles and the permission ids they grant (joined with single spaces). Names are not unique:
-- start-up repairs every row of a built-in name.
CREATE TABLE IF NOT EXISTS roles (
    id          VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    name        VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    displayname VARCHAR(255) NOT NULL DEFAULT '',
    description TEXT         NOT NULL,
    permissions TEXT         CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    created     BIGINT       NOT NULL DEFAULT 0,
    updated     BIGINT       NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    KEY roles_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
