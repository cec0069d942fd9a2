-- The statistics dashboards count a user's files per type inside a creation window, count the
-- events on those files per type, sum the sizes below a drive root and list the newest file
-- events of everybody: each read from an index alone. The item and parent indexes gain the
-- column those reads need, so that they never visit rows.
ALTER TABLE file_cache ADD KEY file_cache_owner_type_created (owner, type, created);
ALTER TABLE file_cache DROP KEY file_cache_parent, ADD KEY file_cache_parent (parent, size);
ALTER TABLE activity DROP KEY activity_item, ADD KEY activity_item (item_id, created, type);
ALTER TABLE activity ADD KEY activity_app_created (app, created);
