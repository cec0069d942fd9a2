-- The key of a setting becomes the table's primary key: a cluster replicates the updates and
-- deletes of a table without one row by row through full scans, and badly. The upsert of a
-- value keeps replacing it, as the unique key had it do.
-- Written to run again after an interrupted run: the key is changed only while it is missing.
SET @ddl = IF(EXISTS(SELECT 1 FROM information_schema.statistics
                     WHERE table_schema = DATABASE() AND table_name = 'preferences'
                       AND index_name = 'PRIMARY'),
              'DO 0',
              'ALTER TABLE preferences ADD PRIMARY KEY (user_id, category, name), DROP KEY preferences_user_category_name');
PREPARE ddl FROM @ddl;
EXECUTE ddl;
DEALLOCATE PREPARE ddl;
