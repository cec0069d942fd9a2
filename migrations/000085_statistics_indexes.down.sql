ALTER TABLE activity DROP KEY activity_app_created;
ALTER TABLE activity DROP KEY activity_item, ADD KEY activity_item (item_id, created);
ALTER TABLE file_cache DROP KEY file_cache_parent, ADD KEY file_cache_parent (parent);
ALTER TABLE file_cache DROP KEY file_cache_owner_type_created;
