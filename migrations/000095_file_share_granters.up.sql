-- A share row is one grant: the same item, recipient, type and parent may be given by two
-- granters (the owner, and a re-sharer), and ending one leaves the other, so the granter is
-- part of the key. Existing rows already differ under the old key, so none is lost.
-- Written to run again after an interrupted run: the key changes only while it lacks it.
SET @ddl = IF(EXISTS(SELECT 1 FROM information_schema.statistics
                     WHERE table_schema = DATABASE() AND table_name = 'file_share'
                       AND index_name = 'file_share_once' AND column_name = 'initiator'),
              'DO 0',
              'ALTER TABLE file_share DROP KEY file_share_once, ADD UNIQUE KEY file_share_once (file_id, share_with, share_type, parent, initiator)');
PREPARE ddl FROM @ddl;
EXECUTE ddl;
DEALLOCATE PREPARE ddl;
