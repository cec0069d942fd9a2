-- Projects, their members, the personal folders users file them in, their tasks and the task
-- trash. Rows are inserted and read by position: keep these column orders. A user is a member
-- of a project once (the insert-ignore of new members relies on it).
CREATE TABLE IF NOT EXISTS projects (
    id          VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    title       TEXT        NOT NULL,
    description TEXT        NOT NULL,
    properties  MEDIUMTEXT  NOT NULL,
    start_date  BIGINT      NOT NULL DEFAULT 0,
    end_date    BIGINT      NOT NULL DEFAULT 0,
    created     BIGINT      NOT NULL DEFAULT 0,
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS project_members (
    id          VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    user_id     VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    project_id  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    role        VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    date_joined BIGINT      NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    UNIQUE KEY project_members_once (project_id, user_id),
    KEY project_members_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS project_folders (
    id         VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    title      TEXT        NOT NULL,
    owner      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    parent_id  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '0',
    properties TEXT        NOT NULL,
    created    BIGINT      NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    KEY project_folders_owner (owner)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS project_folder_entries (
    id         VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    folder_id  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    project_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    user_id    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    created    BIGINT      NOT NULL DEFAULT 0,
    updated    BIGINT      NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    KEY project_folder_entries_folder (folder_id),
    KEY project_folder_entries_project (project_id, user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS project_tasks (
    id          VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    type        VARCHAR(255) NOT NULL DEFAULT '',
    parent_id   VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    project_id  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    title       TEXT        NOT NULL,
    description MEDIUMTEXT  NOT NULL,
    file_ids    MEDIUMTEXT  NOT NULL,
    depends     TEXT        NOT NULL,
    start_date  VARCHAR(64) NOT NULL DEFAULT '',
    end_date    VARCHAR(64) NOT NULL DEFAULT '',
    created_by  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    assigned_to VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    status      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT 'open',
    updated     BIGINT      NOT NULL DEFAULT 0,
    created     BIGINT      NOT NULL DEFAULT 0,
    trash       BOOLEAN     NOT NULL DEFAULT FALSE,
    PRIMARY KEY (id),
    KEY project_tasks_project (project_id, trash),
    KEY project_tasks_parent (parent_id),
    KEY project_tasks_creator (created_by, updated),
    KEY project_tasks_assignee (assigned_to, updated)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS project_trash (
    id      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    user_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    item_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    created BIGINT      NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    KEY project_trash_item (item_id),
    KEY project_trash_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
