import { createApp } from 'vue'
import App from './App.vue'
import { createLauncherRouter } from './router'
import './styles/main.css'

createApp(App).use(createLauncherRouter()).mount('#launcher')
