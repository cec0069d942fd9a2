-- A favourite is marked once per user, app and item: the project favourite toggle and the file
-- favourites rely on it. Repeated rows written before the key existed are dropped first.
DELETE f1 FROM favourites f1 JOIN favourites f2
    ON f1.user_id = f2.user_id AND f1.app = f2.app AND f1.item_id = f2.item_id AND f1.id > f2.id;
ALTER TABLE favourites ADD UNIQUE KEY favourites_once (user_id, app, item_id), DROP KEY favourites_user;
