ALTER TABLE favourites ADD KEY favourites_user (user_id, app, item_id), DROP KEY favourites_once;
