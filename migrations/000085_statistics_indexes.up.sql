-- The statistics dashboards count a user's files per type inside a creation window, and list
-- the newest file events of everybody: both read from an index alone.
ALTER TABLE file_cache ADD KEY file_cache_owner_type_created (owner, type, created);
ALTER TABLE activity ADD KEY activity_app_created (app, created);
