ALTER TABLE preferences ADD UNIQUE KEY preferences_user_category_name (user_id, category, name), DROP PRIMARY KEY;
