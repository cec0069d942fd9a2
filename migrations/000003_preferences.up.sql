-- Per-user settings as name and value pairs; user "0" holds the system defaults. The unique
-- key makes the settings upsert replace a value instead of adding a row.
CREATE TABLE IF NOT EXISTS preferences (
    user_id  VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    category VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    name     VARCHAR(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    value    TEXT         NOT NULL,
    UNIQUE KEY preferences_user_category_name (user_id, category, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
