-- The system settings that administrators change while the site runs (appearance, e-mail
-- server, password policy, session length), one JSON document for every process of the site.
-- Each change moves the version in the same transaction; a process that sees another version
-- reads the document again. Version 0 means nothing has been taken over from config.json yet.
-- Brand images and account photos live beside them as small blobs, so that every process
-- serves the same bytes.
-- Written to run again after an interrupted run: each table and the row are made only while
-- they are missing.
CREATE TABLE IF NOT EXISTS system_settings (
    id       TINYINT      NOT NULL,
    version  BIGINT       NOT NULL DEFAULT 0,
    settings MEDIUMTEXT   CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
INSERT IGNORE INTO system_settings (id, version, settings) VALUES (1, 0, '{}');
CREATE TABLE IF NOT EXISTS stored_images (
    name     VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    bytes    MEDIUMBLOB   NOT NULL,
    modified BIGINT       NOT NULL DEFAULT 0,
    PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
