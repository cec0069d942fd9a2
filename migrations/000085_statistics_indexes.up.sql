-- The statistics dashboards count a user's files per type inside a creation window, count the
-- events on those files per type, sum the sizes below a drive root and list the newest file
-- events of everybody: each read from an index alone. The item and parent indexes gain the
-- column those reads need, so that they never visit rows.
-- Written to run again after an interrupted run: each change is made only while it is missing.
SET @ddl = IF(EXISTS(SELECT 1 FROM information_schema.statistics
                     WHERE table_schema = DATABASE() AND table_name = 'file_cache'
                       AND index_name = 'file_cache_owner_type_created'),
              'DO 0',
              'ALTER TABLE file_cache ADD KEY file_cache_owner_type_created (owner, type, created)');
PREPARE ddl FROM @ddl;
EXECUTE ddl;
SET @ddl = IF(EXISTS(SELECT 1 FROM information_schema.statistics
                     WHERE table_schema = DATABASE() AND table_name = 'file_cache'
                       AND index_name = 'file_cache_parent' AND column_name = 'size'),
              'DO 0',
              'ALTER TABLE file_cache DROP KEY file_cache_parent, ADD KEY file_cache_parent (parent, size)');
PREPARE ddl FROM @ddl;
EXECUTE ddl;
SET @ddl = IF(EXISTS(SELECT 1 FROM information_schema.statistics
                     WHERE table_schema = DATABASE() AND table_name = 'activity'
                       AND index_name = 'activity_item' AND column_name = 'created'),
              'DO 0',
              'ALTER TABLE activity DROP KEY activity_item, ADD KEY activity_item (item_id, created, type)');
PREPARE ddl FROM @ddl;
EXECUTE ddl;
SET @ddl = IF(EXISTS(SELECT 1 FROM information_schema.statistics
                     WHERE table_schema = DATABASE() AND table_name = 'activity'
                       AND index_name = 'activity_app_created'),
              'DO 0',
              'ALTER TABLE activity ADD KEY activity_app_created (app, created)');
PREPARE ddl FROM @ddl;
EXECUTE ddl;
DEALLOCATE PREPARE ddl;
