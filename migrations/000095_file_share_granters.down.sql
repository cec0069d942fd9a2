-- Back to one row per item, recipient, type and parent: the extra grants of a key go first.
DELETE a FROM file_share a JOIN file_share b
  ON a.file_id = b.file_id AND a.share_with = b.share_with AND a.share_type = b.share_type
 AND a.parent = b.parent AND a.id > b.id;
SET @ddl = IF(EXISTS(SELECT 1 FROM information_schema.statistics
                     WHERE table_schema = DATABASE() AND table_name = 'file_share'
                       AND index_name = 'file_share_once' AND column_name = 'initiator'),
              'ALTER TABLE file_share DROP KEY file_share_once, ADD UNIQUE KEY file_share_once (file_id, share_with, share_type, parent)',
              'DO 0');
PREPARE ddl FROM @ddl;
EXECUTE ddl;
DEALLOCATE PREPARE ddl;
