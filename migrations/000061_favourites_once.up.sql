-- A favourite is marked once per user, app and item: the project favourite toggle and the file
-- favourites rely on it. Repeated rows written before the key existed are dropped first.
-- Written to run again after an interrupted run: the key change is made only while it is missing.
DELETE f1 FROM favourites f1 JOIN favourites f2
    ON f1.user_id = f2.user_id AND f1.app = f2.app AND f1.item_id = f2.item_id AND f1.id > f2.id;
SET @ddl = IF(EXISTS(SELECT 1 FROM information_schema.statistics
                     WHERE table_schema = DATABASE() AND table_name = 'favourites'
                       AND index_name = 'favourites_once'),
              'DO 0',
              'ALTER TABLE favourites ADD UNIQUE KEY favourites_once (user_id, app, item_id), DROP KEY favourites_user');
PREPARE ddl FROM @ddl;
EXECUTE ddl;
DEALLOCATE PREPARE ddl;
