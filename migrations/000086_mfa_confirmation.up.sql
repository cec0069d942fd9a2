-- A second factor enrolled while one is active waits in mfa_pending_secret until a code of it
-- is confirmed; mfa_last_step keeps the last time step whose code was used, so that each code
-- is accepted once.
-- Written to run again after an interrupted run: each column is added only while it is missing.
SET @ddl = IF(EXISTS(SELECT 1 FROM information_schema.columns
                     WHERE table_schema = DATABASE() AND table_name = 'users'
                       AND column_name = 'mfa_pending_secret'),
              'DO 0',
              'ALTER TABLE users ADD COLUMN mfa_pending_secret VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '''' AFTER deactivated_at');
PREPARE ddl FROM @ddl;
EXECUTE ddl;
SET @ddl = IF(EXISTS(SELECT 1 FROM information_schema.columns
                     WHERE table_schema = DATABASE() AND table_name = 'users'
                       AND column_name = 'mfa_last_step'),
              'DO 0',
              'ALTER TABLE users ADD COLUMN mfa_last_step BIGINT NOT NULL DEFAULT 0 AFTER mfa_pending_secret');
PREPARE ddl FROM @ddl;
EXECUTE ddl;
DEALLOCATE PREPARE ddl;
