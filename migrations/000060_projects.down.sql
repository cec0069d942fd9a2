DROP TABLE IF EXISTS project_trash;
DROP TABLE IF EXISTS project_tasks;
DROP TABLE IF EXISTS project_folder_entries;
DROP TABLE IF EXISTS project_folders;
DROP TABLE IF EXISTS project_members;
DROP TABLE IF EXISTS projects;
