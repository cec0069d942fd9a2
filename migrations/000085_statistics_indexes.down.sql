ALTER TABLE activity DROP KEY activity_app_created;
ALTER TABLE file_cache DROP KEY file_cache_owner_type_created;
